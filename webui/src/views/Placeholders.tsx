// The views' places in the layout; each view fills its own as it is built.
export function PeopleView() {
  return <section data-testid="view-people" />;
}

export interface OnboardingProps {
  onCreateIdentity(alias: string): void;
  onCompleteOnboarding(): void;
  showConnectFlow?: boolean;
}

export function Onboarding(_props: OnboardingProps) {
  return <main data-testid="identity-creation" />;
}
